// libcurl is loaded on first use instead of at program start: linking it directly
// maps dozens of shared libraries (TLS, compression, name services) into every run,
// which doubles the start-up time and memory of commands that never send a request.
// The functions below carry libcurl's own names and forward to the loaded library.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

// Function pointers with the signatures of libcurl's entry points, filled from the library opened
// at run time. loaded is true only when every one of them was found.
struct CurlLibrary {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd[], unsigned int, int, int*) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  const char* (*multi_strerror)(CURLMcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  bool loaded = false;
};

// Stores the address dlsym finds for `name`, cast to the pointer type of `target`. A missing
// symbol leaves `target` null, and the check in library() catches that.
template <typename F>
void bind(void* handle, F& target, const char* name) {
  target = reinterpret_cast<F>(::dlsym(handle, name));
}

// Opens the library once per process. call_once makes concurrent first callers wait for the same
// attempt. A failed dlopen is not retried, so later calls keep seeing loaded as false.
const CurlLibrary& library() {
  static CurlLibrary lib;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_NOW binds all of the library's symbols during the open, so an unresolvable dependency
    // fails here rather than in the middle of a request. RTLD_LOCAL keeps its symbols from
    // resolving those of libraries loaded later.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    // Without the library every field stays null and loaded stays false. Each forwarder below then
    // returns its failure value.
    if (handle == nullptr) return;
    bind(handle, lib.global_init, "curl_global_init");
    bind(handle, lib.easy_init, "curl_easy_init");
    bind(handle, lib.easy_setopt, "curl_easy_setopt");
    bind(handle, lib.easy_perform, "curl_easy_perform");
    bind(handle, lib.easy_cleanup, "curl_easy_cleanup");
    bind(handle, lib.easy_getinfo, "curl_easy_getinfo");
    bind(handle, lib.easy_strerror, "curl_easy_strerror");
    bind(handle, lib.multi_init, "curl_multi_init");
    bind(handle, lib.multi_add_handle, "curl_multi_add_handle");
    bind(handle, lib.multi_remove_handle, "curl_multi_remove_handle");
    bind(handle, lib.multi_perform, "curl_multi_perform");
    bind(handle, lib.multi_poll, "curl_multi_poll");
    bind(handle, lib.multi_wakeup, "curl_multi_wakeup");
    bind(handle, lib.multi_info_read, "curl_multi_info_read");
    bind(handle, lib.multi_cleanup, "curl_multi_cleanup");
    bind(handle, lib.multi_strerror, "curl_multi_strerror");
    bind(handle, lib.slist_append, "curl_slist_append");
    bind(handle, lib.slist_free_all, "curl_slist_free_all");
    // One missing symbol is enough to treat the whole library as unavailable, so no forwarder ever
    // calls through a null pointer.
    lib.loaded = lib.global_init && lib.easy_init && lib.easy_setopt && lib.easy_perform && lib.easy_cleanup &&
                 lib.easy_getinfo && lib.easy_strerror && lib.multi_init && lib.multi_add_handle &&
                 lib.multi_remove_handle && lib.multi_perform && lib.multi_poll && lib.multi_wakeup &&
                 lib.multi_info_read && lib.multi_cleanup && lib.multi_strerror && lib.slist_append &&
                 lib.slist_free_all;
  });
  return lib;
}

// Null means there is no usable libcurl. Every forwarder asks this before it touches a pointer.
const CurlLibrary* loaded() {
  const CurlLibrary& lib = library();
  return lib.loaded ? &lib : nullptr;
}

// Given back by both strerror forwarders in place of libcurl's text, so a caller formatting an
// error still gets a string.
constexpr const char* kNotLoaded = "libcurl (libcurl.so.4) could not be loaded";

}  // namespace

// The variadic functions keep libcurl's declared parameter types (an enum before the
// "..."), which clang flags for va_start; the enums are int-sized, so nothing is lost.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

// Easy-handle forwarders report CURLE_FAILED_INIT when the library is absent. Multi-handle ones
// report CURLM_INTERNAL_ERROR, and pointer-returning ones report null.
CURLcode curl_global_init(long flags) {
  auto* lib = loaded();
  return lib ? lib->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  auto* lib = loaded();
  return lib ? lib->easy_init() : nullptr;
}

// The option number tells the type of its one argument (libcurl's own rule), so the
// argument is passed on with that type.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  auto* lib = loaded();
  if (!lib) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode result;
  // A CURLoption is a type base plus an index, so comparing it with the bases in ascending order
  // finds its argument type. For example, CURLOPT_NOSIGNAL takes the long branch and CURLOPT_URL,
  // a string option, takes the pointer branch.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = lib->easy_setopt(handle, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = lib->easy_setopt(handle, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    // Callbacks are read as a generic function pointer and passed on unchanged, and libcurl calls
    // them with the type their option defines.
    result = lib->easy_setopt(handle, option, va_arg(ap, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    // curl_off_t options such as CURLOPT_POSTFIELDSIZE_LARGE must be read at their own width, not
    // as long, or the value is cut where long is narrower.
    result = lib->easy_setopt(handle, option, va_arg(ap, curl_off_t));
  } else {
    // Blob options and any later type take a pointer.
    result = lib->easy_setopt(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) {
  auto* lib = loaded();
  return lib ? lib->easy_perform(handle) : CURLE_FAILED_INIT;
}

// Without the library there is nothing that could have been allocated, so nothing is freed.
void curl_easy_cleanup(CURL* handle) {
  if (auto* lib = loaded()) lib->easy_cleanup(handle);
}

// Every information query takes one pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  auto* lib = loaded();
  if (!lib) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // va_end may run before the call because the one pointer has already been copied out.
  void* out = va_arg(ap, void*);
  va_end(ap);
  return lib->easy_getinfo(handle, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  auto* lib = loaded();
  return lib ? lib->easy_strerror(code) : kNotLoaded;
}

CURLM* curl_multi_init(void) {
  auto* lib = loaded();
  return lib ? lib->multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  auto* lib = loaded();
  return lib ? lib->multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  auto* lib = loaded();
  return lib ? lib->multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  auto* lib = loaded();
  return lib ? lib->multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* numfds) {
  auto* lib = loaded();
  return lib ? lib->multi_poll(multi, extra_fds, extra_nfds, timeout_ms, numfds) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  auto* lib = loaded();
  return lib ? lib->multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  auto* lib = loaded();
  return lib ? lib->multi_info_read(multi, queued) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  auto* lib = loaded();
  return lib ? lib->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  auto* lib = loaded();
  return lib ? lib->multi_strerror(code) : kNotLoaded;
}

// A null return makes callers treat the append as failed, just as they would a real allocation
// failure.
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  auto* lib = loaded();
  return lib ? lib->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (auto* lib = loaded()) lib->slist_free_all(list);
}

}  // extern "C"

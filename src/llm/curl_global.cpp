/*
 * Runs curl_global_init once per process, even when first calls race.
 */
#include "llm/curl_global.h"

#include <curl/curl.h>

#include <mutex>

namespace tavo {

void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace tavo

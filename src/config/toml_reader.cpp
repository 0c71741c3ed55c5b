#include "config/toml_reader.h"

#include <fmt/format.h>

#include <exception>
#include <string>

namespace tavo {

namespace {

// Distinct from the library's own exceptions, so that nothing inside it mistakes a
// failed check for an ordinary error and goes on.
struct TomlCheckFailure {
  const char* condition;
};

}  // namespace

void toml_check_failed(const char* condition) { throw TomlCheckFailure{condition}; }

Result<toml::table> read_toml_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& err) {
    return make_error(fmt::format("{} at line {} column {}", err.description(), err.source().begin.line,
                                  err.source().begin.column));
  } catch (const TomlCheckFailure&) {
    return make_error(std::string(kTomlCheckFailed));
  } catch (const std::exception& err) {
    return make_error(err.what());
  }
}

}  // namespace tavo

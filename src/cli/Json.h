#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace pelta::cli {

// JSON objects keep their keys in the order they were set, as the output documents them.
using Json = nlohmann::ordered_json;

// One line of compact JSON. Bytes that are not valid UTF-8 (a file name may hold any) become
// U+FFFD, so the output stays valid JSON whatever a name or an image holds.
inline std::string JsonText(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace pelta::cli

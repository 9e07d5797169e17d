#pragma once
// The name of our JSON value type without nlohmann's full header: enough for
// declarations (parameters, references, return types, pointers). A file that
// builds, reads or copies values includes core/json.h.
#include <nlohmann/json_fwd.hpp>

namespace corvane {

// nlohmann's ordered_json: members keep their insertion order, which is the
// field order of the records we write.
using Json = nlohmann::ordered_json;

}  // namespace corvane

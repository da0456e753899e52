// Loading the gateway configuration document: reading the file, expanding ${NAME}
// references, decoding under the strict reading rules, defaults and validation.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/process.h"
#include "config/types.h"

namespace vorn::config {

class JsonReader;

struct Loaded {
  Gateway doc;
  std::string raw;  // the file's bytes as read, before expansion
};

// Reads the file ("reading config: %w") and hands it to ParseGatewayEnv with the process
// environment.
base::Result<Loaded> LoadGateway(const std::string& path);

// Expands references, decodes ("parsing config: %w"), applies defaults and validates.
base::Result<Gateway> ParseGatewayEnv(std::string_view data, const EnvLookup& lookup);

// ${NAME} expansion; values are encoded as the inside of a JSON string.
base::Result<std::string> expandEnv(std::string_view data, const EnvLookup& lookup);

// Decoding only (no expansion, defaults or validation); errors are the reader's own
// messages, without the "parsing config: " prefix.
base::Status DecodeGateway(std::string_view json, Gateway& out);

// The record decoding behind DecodeGateway: reads one value from `r`, which must be an
// object, into `out` under the reading rules; the first error ends it.
base::Status decodeGateway(JsonReader& r, Gateway& out);

// Duration and ByteSize as JSON values.
std::string DurationJSON(Duration d);  // "\"1m30s\""

}  // namespace vorn::config

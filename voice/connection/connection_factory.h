#pragma once

#include <memory>

#include "voice/engine/engine_factory.h"

namespace corvane::media {

// The product's factory: real media connections and local audio channels
// (MediaEngine gives it to the engine).
std::shared_ptr<EngineFactory> MakeConnectionFactory();

}  // namespace corvane::media

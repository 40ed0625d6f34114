#pragma once

#include <memory>

#include "voice/engine/engine_factory.h"

namespace corvane::media {

// The product's factory: real media connections and local audio channels.
// The engine takes it when it is given none.
std::shared_ptr<EngineFactory> MakeMediaEngineFactory();

}  // namespace corvane::media

#pragma once
// Includes below its own layer, from the standard library and from its own
// folder: none of these is a breach.
#include <string>
#include "app/core/evidence.h"
#include "app/model/reader.h"

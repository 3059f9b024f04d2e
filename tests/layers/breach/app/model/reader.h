#pragma once
// A lower layer reaching up: the check must name this include.
#include "app/core/adapter.h"

// The JSON library: memory, values, parser and writer.
#pragma once

#include "json/memory.h"
#include "json/parser.h"
#include "json/result.h"
#include "json/value.h"

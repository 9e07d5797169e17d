// Precompiled into every test executable when CORVANE_PCH is on: the
// libraries' header plus GoogleTest and GoogleMock, which most test files
// include and which cost about 2 s a file to parse.
#pragma once

#include "core/pch.h"

#include <fstream>
#include <random>
#include <set>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

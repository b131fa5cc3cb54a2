// SPDX-License-Identifier: MIT
#include "model/blocking.hpp"

#include <gtest/gtest.h>

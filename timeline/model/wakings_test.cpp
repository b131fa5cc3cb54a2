// SPDX-License-Identifier: MIT
#include "model/wakings.hpp"

#include <gtest/gtest.h>

#include "webrtc/portable.h"

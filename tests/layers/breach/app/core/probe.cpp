// The program must not reach into the tests.
#include "tests/support/test_loop.h"

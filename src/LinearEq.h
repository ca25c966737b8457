// LU-factored square systems, solved for one right-hand side after another through LAPACK.
#pragma once

#include "Matrix.h"

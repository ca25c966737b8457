// Runs the built Kelvor executable on products written into temporary directories.
#include <gtest/gtest.h>

#include "TestUtil.h"

// ---------------------------------------------------------------------------------------------
// Command line and parameter file

// ---------------------------------------------------------------------------------------------
// Products: reading, radiometric correction, writing

// ---------------------------------------------------------------------------------------------
// Block-noise reduction

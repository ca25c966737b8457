// Writes VESKA products of any shape, sound or broken, for the tests.
#pragma once

#include "ProductWriter.h"

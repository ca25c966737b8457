#include "LinearEq.h"

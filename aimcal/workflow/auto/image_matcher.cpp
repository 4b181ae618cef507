#include "workflow/auto/image_matcher.h"

#include "workflow/auto/image_acquisition.h"

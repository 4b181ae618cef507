#include "workflow/auto/auto_calibration_run.h"

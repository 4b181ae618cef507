#include "workflow/auto/match_evaluation.h"

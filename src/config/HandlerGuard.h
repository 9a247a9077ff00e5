#pragma once

// runGuarded lives with the general error display.
#include "shell/TrelApplication.h"

// The process-wide settings record.
#include "support/run_settings.h"

run_settings settings;

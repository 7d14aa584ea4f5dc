#include "cmd/vintrel-agent/app.h"

// The credentials of a login session, declared by the HTTP layer whose
// session manager opens sessions for them.
#pragma once

#include "http/credentials.h"

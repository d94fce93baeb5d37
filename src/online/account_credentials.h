// The credentials that the online account client sends for an account, and
// the account kinds. The records belong to the archive layer's access data
// interface, which the login session and the cloud location share.
//
// A typed password is sent as its MD5 digest; a token form is sent as a
// token.
#pragma once

#include "archive/access_data_provider.h"

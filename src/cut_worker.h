/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The body of a session's worker thread: copies the session's range of its
// input into its output and leaves the session in state 3, 4 or 5.
#pragma once

#include "session.h"

void cut_thread(Session* session);

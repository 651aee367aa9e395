#pragma once
// Model-hub client: snapshot downloads into the standard Hugging Face cache.

#include "hub/client.h"
#include "hub/error.h"
#include "hub/repo_id.h"

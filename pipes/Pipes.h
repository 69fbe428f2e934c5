#pragma once
// The pipe messaging client unit.
#include "pipes/PipeClient.h"
#include "pipes/PipeThread.h"
#include "pipes/Streams.h"
#include "pipes/ThreadSupport.h"
#include "pipes/WriteQueue.h"

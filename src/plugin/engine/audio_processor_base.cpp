/*
 * Keeps both values exactly as given, replacing those of an earlier prepare.
 */
#include "plugin/engine/audio_processor_base.h"

namespace RezovErizo
{
void AudioProcessorBase::prepare (double newSampleRate, int newMaxBlockSize)
{
    sampleRate = newSampleRate;
    maxBlockSize = newMaxBlockSize;
}
} // namespace RezovErizo

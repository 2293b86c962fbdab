/* libmorvel-echo: removes the computer's own speech (the far end) from the
 * microphone signal, 10 ms of mono float audio at a time.
 *
 *   EchoHandle* echo = morvel_echo_new(16000, 0);
 *   for each 10 ms:  morvel_echo_render(echo, far);     160 played samples
 *                    morvel_echo_capture(echo, mic);    160 samples, replaced
 *   morvel_echo_free(echo);
 *
 * Every frame holds exactly rate/100 samples at the handle's rate, nominally
 * between -1 and 1. Codes are the audio-processing module's: 0 for success,
 * negative for an error; -1 also means a null handle or frame, or a frame the
 * library refused to hand back (it is then left as it came in). No sample
 * that is not finite ever leaves the library.
 *
 * A handle is used by one thread at a time; separate handles are independent.
 * The library starts no thread and takes no lock. */
#ifndef MORVEL_ECHO_H
#define MORVEL_ECHO_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EchoHandle EchoHandle;

/* A new canceller at `rate` Hz (16000, 32000 or 48000). `linear` (nonzero)
 * asks for the canceller's linear output, which only 16000 accepts; this
 * build's canceller has none, so such a handle gives the same suppressed
 * output as one without. Null for any other combination, or when the module
 * cannot be made. */
EchoHandle* morvel_echo_new(int rate, int linear);

/* Releases the handle; null is accepted and does nothing. */
void morvel_echo_free(EchoHandle* handle);

/* Feeds one far-end frame (what was played). `far` is only read. */
int morvel_echo_render(EchoHandle* handle, const float* far);

/* Processes one microphone frame in place: the echo of what was rendered is
 * removed and the high-pass filter applied. */
int morvel_echo_capture(EchoHandle* handle, float* frame);

/* The delay between a far frame being rendered and its echo reaching
 * capture, in ms. Values outside 0..500 are clamped and answered with -13;
 * the handle starts at 0. */
int morvel_echo_set_delay(EchoHandle* handle, int delay_ms);

#ifdef __cplusplus
}
#endif

#endif /* MORVEL_ECHO_H */

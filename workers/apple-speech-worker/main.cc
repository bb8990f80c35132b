/*
 * Program entry point: the speech worker's whole run is the single call in main.
 */
#include "core/apple_speech_worker/speech_worker.h"

int main() { pellora::apple_speech_worker::run_xpc_service_main(); }

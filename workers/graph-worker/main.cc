/*
 * Program entry point: the graph worker's whole run is the single call in main.
 */
#include "core/graph_worker/graph_worker.h"

int main() { pellora::graph_worker::run_policy_projection_xpc_service_main(); }

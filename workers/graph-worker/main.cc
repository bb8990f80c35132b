#include "core/graph_worker/service_main.h"

int main() { pellora::graph_worker::run_policy_projection_xpc_service_main(); }

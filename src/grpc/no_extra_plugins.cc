// Linked into the agent with the static gRPC build only. gRPC's secure build registers, at
// start-up, a set of "extra" plugins it keeps out of its insecure build: the xDS resolver and
// load-balancing policies, RBAC, the Cloud-to-Prod resolver, the default channel credentials
// registry and the file-watcher certificate provider. The agent uses none of them (its
// channels are dialed to addresses, plain text or TLS with the credentials it builds itself);
// their registration alone touches, and so makes resident, about a megabyte of their code.
// Defining the hook here, as gRPC's insecure build does with an empty one, keeps them out of the
// link: TLS itself (the SSL credentials, security connectors, handshakers and filters) is
// registered by gRPC's core list in both builds.
//
// grpc_core::RegisterExtraFilters(grpc_core::CoreConfiguration::Builder*), by its linker name:
// gRPC does not install the header that declares it.
extern "C" void AgentRegisterNoExtraGrpcPlugins(void*) __asm__(
    "_ZN9grpc_core20RegisterExtraFiltersEPNS_17CoreConfiguration7BuilderE");
extern "C" void AgentRegisterNoExtraGrpcPlugins(void*) {}

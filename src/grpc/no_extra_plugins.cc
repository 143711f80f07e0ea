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

// The same for the load-balancing policies other than pick_first, the default: round_robin,
// grpclb, RLS and the policies xDS builds its trees from (priority, weighted_target,
// ring_hash, outlier_detection). A policy other than the default is chosen only by a service
// config, and the agent's channels have none: they set no policy, and the DNS resolver's
// service-config (TXT) and balancer (SRV) lookups are off by default. gRPC's core list
// registers them all at start, and each registration function shares its object's code
// section with the whole policy, so the registration alone kept their code (0.3 MB of text,
// 0.2 MB measured resident) in the resident set. Defined here, the registrations do nothing and the
// policies' objects stay out of the link (a link that needed one of them for another reason would
// fail on the duplicate definition, not drop the policy silently).
#define AGENT_NO_GRPC_PLUGIN(name, mangled)     \
  extern "C" void name(void*) __asm__(mangled); \
  extern "C" void name(void*) {}
AGENT_NO_GRPC_PLUGIN(AgentNoRoundRobinLbPolicy,
                     "_ZN9grpc_core26RegisterRoundRobinLbPolicyEPNS_17CoreConfiguration7BuilderE")
AGENT_NO_GRPC_PLUGIN(AgentNoGrpcLbPolicy,
                     "_ZN9grpc_core20RegisterGrpcLbPolicyEPNS_17CoreConfiguration7BuilderE")
AGENT_NO_GRPC_PLUGIN(AgentNoRlsLbPolicy,
                     "_ZN9grpc_core19RegisterRlsLbPolicyEPNS_17CoreConfiguration7BuilderE")
AGENT_NO_GRPC_PLUGIN(AgentNoPriorityLbPolicy,
                     "_ZN9grpc_core24RegisterPriorityLbPolicyEPNS_17CoreConfiguration7BuilderE")
AGENT_NO_GRPC_PLUGIN(
    AgentNoWeightedTargetLbPolicy,
    "_ZN9grpc_core30RegisterWeightedTargetLbPolicyEPNS_17CoreConfiguration7BuilderE")
AGENT_NO_GRPC_PLUGIN(AgentNoRingHashLbPolicy,
                     "_ZN9grpc_core24RegisterRingHashLbPolicyEPNS_17CoreConfiguration7BuilderE")
AGENT_NO_GRPC_PLUGIN(
    AgentNoOutlierDetectionLbPolicy,
    "_ZN9grpc_core32RegisterOutlierDetectionLbPolicyEPNS_17CoreConfiguration7BuilderE")
// Likewise the "fake:" resolver of gRPC's tests and the fault-injection filter, which acts only
// on a service config's fault-injection policy (given by xDS).
AGENT_NO_GRPC_PLUGIN(AgentNoFakeResolver,
                     "_ZN9grpc_core20RegisterFakeResolverEPNS_17CoreConfiguration7BuilderE")
AGENT_NO_GRPC_PLUGIN(AgentNoFaultInjectionFilter,
                     "_ZN9grpc_core28FaultInjectionFilterRegisterEPNS_17CoreConfiguration7BuilderE")
#undef AGENT_NO_GRPC_PLUGIN

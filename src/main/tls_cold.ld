/* Linked into the agent with the static gRPC build: OpenSSL's code and constant data go into
   sections of their own, after the agent's other code and constants. The agent with tls
   disabled never runs them, and the kernel maps file pages around every page the agent touches
   (large page-cache folios), so interleaved with code that runs they would be resident all the
   same; set apart they stay on disk. OpenSSL's CPU-capability probe (cpuid), which runs at
   start-up as a constructor, stays with the code that runs. */
SECTIONS
{
  .text.tls_cold : {
    *libcrypto.a:*(EXCLUDE_FILE(*libcrypto.a:*cpuid.o) .text EXCLUDE_FILE(*libcrypto.a:*cpuid.o) .text.*)
    *libssl.a:*(.text .text.*)
  }
}
INSERT AFTER .text;
SECTIONS
{
  .rodata.tls_cold : {
    *libcrypto.a:*(EXCLUDE_FILE(*libcrypto.a:*cpuid.o) .rodata EXCLUDE_FILE(*libcrypto.a:*cpuid.o) .rodata.*)
    *libssl.a:*(.rodata .rodata.*)
  }
}
INSERT AFTER .rodata;

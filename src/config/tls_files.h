// Reading and checking the files of the tls section at load time, so that a broken file fails
// the load (and a reload keeps the running configuration) instead of every connection later.
#pragma once

#include "common/error.h"
#include "config/config.h"

// Reads the files that tls names into its *_pem fields and checks them: each readable and
// holding what it should (ca_file: at least one certificate; cert_file: a certificate; key_file:
// an unencrypted private key that matches that certificate, not readable by group or others);
// cert_file and key_file both or neither. The error names the key ("tls.key_file ...").
// Files are checked whenever they are set, also with tls.enabled false (plugin downloads
// trust tls.ca_file on their own).
Status LoadTlsFiles(TlsConfig& tls);

// Gives `next` the generation of `prev` when both describe the same TLS settings (enabled,
// server_name and the loaded contents), else a new one.
void SetTlsGeneration(TlsConfig& next, const TlsConfig& prev);

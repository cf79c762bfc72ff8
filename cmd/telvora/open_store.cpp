/*
 * Settles which connection string to use and opens the store with it, failing before any
 * connection attempt when there is none.
 */
#include "cmd/telvora/open_store.h"

#include <cstdlib>

namespace telvora::cli {

platform::Result<std::unique_ptr<pgstore::Store>> OpenStore(const platform::Context& ctx,
                                                            const std::string& db) {
    std::string dsn = db;
    if (dsn.empty()) {
        // An unset variable gives null, which must not be assigned to a string; one set to nothing
        // ends in the error below.
        if (const char* env = std::getenv("TELVORA_DB")) {
            dsn = env;
        }
    }
    if (dsn.empty()) {
        return platform::Error::New(
            "falta el DSN de Postgres: pasar -db o setear TELVORA_DB (rol de la app, no "
            "superusuario)");
    }
    return pgstore::Store::Open(ctx, dsn);
}

}  // namespace telvora::cli

#include "cmd/telvora/usage.h"

#include <fmt/format.h>

#include "cmd/telvora/version.h"

namespace telvora::cli {

std::string UsageText() {
    return fmt::format(
        "telvora {} — plano de control central de senrika\n"
        "\n"
        "Uso:\n"
        "  telvora serve      -db <dsn> [-listen :8090]  levanta el dashboard + ingest\n"
        "  telvora tenant-add -db <dsn> <nombre>  crea un cliente (tenant)\n"
        "  telvora agent-add  -db <dsn> -tenant <n> <agente> enrola un agente y acuña su token\n"
        "  telvora agent-ls   -db <dsn> [-tenant <n>]        lista los agentes (estado, último "
        "visto)\n"
        "  telvora agent-rm   -db <dsn> -tenant <n> [-hard] <agente>  da de baja (o elimina) un "
        "agente\n"
        "  telvora agent-rotate -db <dsn> -tenant <n> <agente>       re-emite el token (invalida "
        "el "
        "viejo)\n"
        "  telvora agent-set  -db <dsn> -tenant <n> [-rebind] <agente>  suelta su máquina\n"
        "  telvora user-add   -db <dsn> [-tenant <n>] <usuario>  crea un usuario del dashboard\n"
        "{:58}(sin -tenant = admin global)\n"
        "\n"
        "El DSN debe usar el rol de la app (no superusuario, dueño de las tablas) para\n"
        "que Row-Level Security aísle los datos por tenant. Ej:\n"
        "  postgres://hub_app:CLAVE@HOST:5432/telvora?sslmode=disable\n",
        kBuildVersion, "");
}

}  // namespace telvora::cli

/*
 * Turns the configuration file into the bridge's settings in one pass: find the file, load it,
 * copy the broker's fields, then build one entry per port. The first failure ends the pass with
 * its text in `message`. An outcome of None leaves `settings` untouched, while Bad may leave it
 * half filled, so callers should use it only after Some.
 */
#include "mqtt/services.h"

#include "config/config.h"

namespace mqtt {

ServicesFound LoadServices(const std::string& explicitPath, const std::string& hostName,
                           Settings& settings, std::string& message) {
    const std::string path = config::FindFile(explicitPath);
    if (path.empty()) {
        message = "no configuration file (" +
                  (explicitPath.empty() ? std::string("~/.config/quorvel/quorvel.toml or "
                                                      "/etc/quorvel/quorvel.toml")
                                        : explicitPath) +
                  ")";
        // A missing file is an error only when the caller named it; with no path given, it just
        // means there is nothing to serve.
        return explicitPath.empty() ? ServicesFound::None : ServicesFound::Bad;
    }
    const config::LoadResult loaded = config::Load(path);
    if (!loaded.config) {
        message = loaded.error;
        return ServicesFound::Bad;
    }
    const config::Config& file = *loaded.config;
    if (!file.mqtt || file.mqtt->ports.empty()) {
        message = path + " declares no [[mqtt.port]]";
        return ServicesFound::None;
    }
    const config::Mqtt& table = *file.mqtt;
    const std::string at = path + ":" + std::to_string(table.line) + ": ";
    // Cleared first because ports are appended below: loading again into the same object would
    // otherwise keep the old ones.
    settings = {};
    if (std::string error = ParseBroker(table.broker, settings.broker); !error.empty()) {
        message = at + error;
        return ServicesFound::Bad;
    }
    settings.prefix = table.prefix;
    settings.clientId = table.clientId;
    settings.username = table.username;
    settings.passwordFile = table.passwordFile;
    settings.caFile = table.caFile;
    settings.certFile = table.certFile;
    settings.keyFile = table.keyFile;
    settings.qosRx = table.qosRx;
    settings.qosTx = table.qosTx;
    settings.buffer = table.buffer;
    for (const config::MqttPort& entry : table.ports) {
        // The loader has put in the pins of the [port] named, where the entry gives none.
        Bridged bridged;
        bridged.port = entry.port;
        // A device given without a name: the last part of its path, as on the command line.
        bridged.name = entry.name == entry.port ? DefaultName(entry.port) : entry.name;
        bridged.rate = entry.baud.value_or(9600);
        bridged.framing = entry.framing.value_or(Framing::Frames);
        // Checked per entry, so that the message carries that port's own line rather than the
        // table's.
        if (std::string error = CheckName(bridged.name); !error.empty()) {
            message = path + ":" + std::to_string(entry.line) + ": " + error;
            return ServicesFound::Bad;
        }
        settings.ports.push_back(bridged);
    }
    // Runs last, once the table's values and all ports are in place.
    if (std::string error = Complete(settings, hostName); !error.empty()) {
        message = at + error;
        return ServicesFound::Bad;
    }
    return ServicesFound::Some;
}

}  // namespace mqtt

// The registry texts the installer tests expect: our entry exactly as Premiere Pro reads it.
#pragma once

#include <string>

namespace brindo::testkit {

inline const std::string ENTRY =
    R"({"hostMinVersion": "26.2.0", "name": "Talvora Brindo", )"
    R"("path": "$localPlugins/External/com.talvorabrindo.premiere_0.1.0", )"
    R"("pluginId": "com.talvorabrindo.premiere", "status": "enabled", "type": "uxp", )"
    R"("versionString": "0.1.0"})";
inline const std::string ONLY_OURS = std::string(R"({"plugins": [)") + ENTRY + "]}";

}  // namespace brindo::testkit

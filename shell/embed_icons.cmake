# Writes a C++ source holding the tray icons' PNG bytes, so the program
# carries its pictures with it. Run with -DICON_DIR=... -DOUT=...
set(kinds idle busy listening attention)
set(body "")
foreach(kind IN LISTS kinds)
  file(READ "${ICON_DIR}/tray-${kind}.png" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char k_${kind}[] = {${bytes}};\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from shell/icons by shell/embed_icons.cmake.\n#include \"shell/tray_icons.h\"\n\nnamespace morvel::shell {\nnamespace {\n${body}}  // namespace\n\nstd::span<const unsigned char> tray_icon_png(TrayIconKind kind) {\n  switch (kind) {\n    case TrayIconKind::Busy: return k_busy;\n    case TrayIconKind::Listening: return k_listening;\n    case TrayIconKind::Attention: return k_attention;\n    default: return k_idle;\n  }\n}\n\n}  // namespace morvel::shell\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

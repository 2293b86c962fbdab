// The method families of the request handler. A family joins by adding its
// branches here; the frame in handler.cc stays as it is.
#include "agent/serve/method_table.h"

namespace morvel::agent {

void add_all_methods(MethodTable& table) {
  add_status_methods(table);
  add_people_methods(table);
  add_folder_methods(table);
  add_search_methods(table);
  add_keep_methods(table);
  add_window_methods(table);
  add_voice_methods(table);
}

}  // namespace morvel::agent

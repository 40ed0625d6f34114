#pragma once

#include "platform/bridge/module.h"

namespace cvn {

// "FabricManager": tells the shared crash reporter who the signed-in user is
// and asks it for a test crash. The module's own queue.
class CVNFabricManager : public bridge::Module {
 public:
  CVNFabricManager();

  // Identifier ("id"), name ("username"), e-mail ("email"), in that order;
  // an absent key (or one that is not a string) sets none.
  void setUser(const foundation::Value& user);
  void crash();
};

}  // namespace cvn

/*
 * Reads the script's embed dictionary once into a new CVNActivityEmbedModel and keeps the raw
 * dictionary alongside the typed fields. The embed view reads only these fields, and inErrorState
 * decides from them alone whether that view shows its error panel.
 */
#include "chat/embeds/activity_embed_model.h"

#include "platform/ui/script/converters.h"

namespace cvn {

std::shared_ptr<CVNActivityEmbedModel> CVNActivityEmbedModel::initWithModel(const foundation::Value& model) {
  auto m = std::make_shared<CVNActivityEmbedModel>();
  m->model = model;
  // Both helpers capture `model` by reference, so they are only good inside this call; each looks
  // its key up again, and the string and colour fields are read the same way.
  auto string = [&model](std::string_view key) { return model[key].toString(); };
  auto color = [&model](std::string_view key) { return ui::script::ToColor(model[key]); };
  m->applicationNewsId = string("applicationNewsId");
  m->footerText = string("footerText");
  m->title = string("title");
  m->bodyText = string("bodyText");
  m->authorThumbnailUrl = string("authorThumbnailUrl");
  m->titleColor = color("titleColor");
  m->backgroundColor = color("backgroundColor");
  m->bodyColor = color("bodyColor");
  m->footerColor = color("footerColor");
  m->seperatorColor = color("seperatorColor");
  m->embedHeaderColor = color("embedHeaderColor");
  m->borderColor = color("borderColor");
  m->resolvingColor = color("resolvingColor");
  m->errorImageUrl = string("errorImageUrl");
  m->errorTitle = string("errorTitle");
  m->errorSubHeaderText = string("errorSubHeaderText");
  m->errorButtonText = string("errorButtonText");
  m->errorButtonColor = color("errorButtonColor");
  m->errorButtonTextColor = color("errorButtonTextColor");
  m->errorTitleColor = color("errorTitleColor");
  m->errorSubHeaderColor = color("errorSubHeaderColor");
  m->constrainedWidth = ui::script::ToDouble(model["constrainedWidth"]).value_or(0);
  // A value of any other kind leaves coverImageContext at its null default, and the view's
  // isDictionary check then picks the plain header.
  if (model["coverImageContext"].isDictionary()) m->coverImageContext = model["coverImageContext"];
  m->url = string("url");
  return m;
}

bool CVNActivityEmbedModel::inErrorState() const {
  // Only whether each field is set is tested, not its text, so an error string that converts to an
  // empty string still counts toward the error state.
  return errorImageUrl && errorTitle && errorSubHeaderText && errorButtonText;
}

}  // namespace cvn

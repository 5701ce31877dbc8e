#include "base/error.h"

namespace base {

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Sentinel(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->identity = node.get();
  return Error(std::move(node));
}

Error Error::Sentinel(std::string text, const Error& kindOf) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->identity = node.get();
  node->kindOf = &kindOf;
  return Error(std::move(node));
}

Error Error::FromDetail(std::shared_ptr<const ErrorDetail> detail) {
  auto node = std::make_shared<Node>();
  node->detail = std::move(detail);
  return Error(std::move(node));
}

Error Error::FromDetail(std::shared_ptr<const ErrorDetail> detail, Error cause) {
  auto node = std::make_shared<Node>();
  node->detail = std::move(detail);
  node->cause = std::make_shared<const Error>(std::move(cause));
  node->textIncludesCause = true;
  return Error(std::move(node));
}

Error Error::Wrap(std::string prefix, Error cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(prefix);
  node->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::move(node));
}

Error Error::WithCause(std::string text, Error cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->cause = std::make_shared<const Error>(std::move(cause));
  node->textIncludesCause = true;
  return Error(std::move(node));
}

Error Error::WithKind(Error err, const Error& kind) {
  auto node = std::make_shared<Node>();
  // No text of its own: the link reads as err does.
  node->cause = std::make_shared<const Error>(std::move(err));
  node->identity = kind.node_->identity;
  node->kindOf = kind.node_->kindOf;
  return Error(std::move(node));
}

std::string Error::Text() const {
  std::string own = node_->detail ? node_->detail->Text() : node_->text;
  if (node_->cause == nullptr || node_->textIncludesCause) return own;
  std::string cause = node_->cause->Text();
  if (own.empty()) return cause;
  own += ": ";
  own += cause;
  return own;
}

const Error* Error::Cause() const { return node_->cause.get(); }

bool Error::Is(const Error& target) const {
  const Node* want = target.node_->identity;
  if (want == nullptr) return false;
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    for (const Node* n = e->node_.get(); n != nullptr; n = n->kindOf != nullptr ? n->kindOf->node_.get() : nullptr) {
      if (n->identity == want) return true;
    }
  }
  return false;
}

const Error kCanceled = Error::Sentinel("context canceled");
const Error kDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error kNotFound = Error::Sentinel("not found");
const Error kUnsupported = Error::Sentinel("unsupported");
const Error kUnavailable = Error::Sentinel("unavailable");

}  // namespace base

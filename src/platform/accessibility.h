#pragma once
// The Accessibility trust of this process: the check, and the check that asks the system to
// prompt the user.
namespace quelvo::platform {

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  bool is_trusted() { return is_trusted_impl(); }
  // Asks the system to show its permission prompt when the process is not trusted; answers the
  // trust at the time of the call.
  bool prompt_for_trust() { return prompt_for_trust_impl(); }

 protected:
  virtual bool is_trusted_impl() = 0;
  virtual bool prompt_for_trust_impl() = 0;
};

}  // namespace quelvo::platform

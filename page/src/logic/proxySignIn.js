// The sign-in a proxy asks for with a 407. The user name and password never pass through here:
// the dialog hands them straight to the native side and forgets them.

/** The texts of the proxy sign-in dialog (message keys, their English text). */
export const PROXY_SIGN_IN_TEXTS = {
  title: 'Proxy sign-in',
  prompt: 'The proxy %{proxy} asks for a user name and password.',
  rejected: 'The proxy did not accept this user name and password. Please try again.',
  user: 'User name',
  password: 'Password',
  cancel: 'Cancel',
  submit: 'Sign in',
}

/** The proxy's "host:port" when this failure is a proxy asking for a sign-in, else null. */
export function proxyAskingSignIn(failure) {
  if (failure?.kind !== 'proxy' || failure.status !== 407) return null
  return failure.host || null
}

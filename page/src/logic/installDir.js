/** The folder sent with `install`: empty while the user keeps the default one. */
export function installDirArgument(installDir, defaultInstallDir) {
  return installDir === defaultInstallDir ? '' : installDir
}

/**
 * The folder the application bundle is in, as the user reads it: the install directory is
 * either a bundle path ("…/Tamrisk Clipway.app", what init offers) or the folder chosen for it.
 */
export function installedFolder(installDir, name) {
  const dir = String(installDir ?? '').replace(/\/+$/, '')
  if (!dir) return ''
  if (name && dir.endsWith(`/${name}.app`)) return dir.slice(0, -(name.length + 5)) || '/'
  return dir
}

/** The folder sent with `install`: empty while the user keeps the default one. */
export function installDirArgument(installDir, defaultInstallDir) {
  return installDir === defaultInstallDir ? '' : installDir
}

# Signs with Authenticode through osslsigncode, when a certificate is
# given (see scripts/release); without one, leaves everything as built.
# Run by CPack on the staged files, before they are zipped, it signs
# vnc-restart.exe and every PowerShell script of deploy/ (so that they run
# where Group Policy allows only signed scripts); run as a script,
# cmake -DVNC_SIGN_FILE=F -P sign.cmake, it signs F (the MSI's custom
# actions' DLL; an MSI, with its extended signature, -add-msi-dse).
#
#   VNC_SIGN_CERT           certificate chain, PEM (or a PKCS#12 file alone)
#   VNC_SIGN_KEY            its private key, PEM
#   VNC_SIGN_PASSWORD_FILE  a file holding the key's password, if it has one
#   VNC_SIGN_TIMESTAMP      an RFC 3161 time-stamping server's URL
#
# The password is read from a file by osslsigncode itself, so it never
# appears on a command line.
if(NOT DEFINED ENV{VNC_SIGN_CERT} OR "$ENV{VNC_SIGN_CERT}" STREQUAL "")
  return()
endif()

if(DEFINED VNC_SIGN_FILE)
  set(files "${VNC_SIGN_FILE}")
else()
  file(GLOB_RECURSE exe "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/vnc-restart.exe")
  list(LENGTH exe found)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "sign: expected one staged vnc-restart.exe, found ${found}")
  endif()
  # The format file too: under AllSigned, PowerShell checks a .ps1xml's
  # signature as it does a script's.
  file(GLOB_RECURSE scripts "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/deploy/*.ps1"
                            "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/deploy/*.ps1xml")
  if(NOT scripts)
    message(FATAL_ERROR "sign: no staged deploy/*.ps1 to sign")
  endif()
  set(files ${exe} ${scripts})
endif()

if("$ENV{VNC_SIGN_CERT}" MATCHES "\\.(pfx|p12)$")
  set(identity -pkcs12 "$ENV{VNC_SIGN_CERT}")
else()
  if("$ENV{VNC_SIGN_KEY}" STREQUAL "")
    message(FATAL_ERROR "sign: VNC_SIGN_CERT is set but VNC_SIGN_KEY is not")
  endif()
  set(identity -certs "$ENV{VNC_SIGN_CERT}" -key "$ENV{VNC_SIGN_KEY}")
endif()
set(extra)
if(NOT "$ENV{VNC_SIGN_PASSWORD_FILE}" STREQUAL "")
  list(APPEND extra -readpass "$ENV{VNC_SIGN_PASSWORD_FILE}")
endif()
if(NOT "$ENV{VNC_SIGN_TIMESTAMP}" STREQUAL "")
  list(APPEND extra -ts "$ENV{VNC_SIGN_TIMESTAMP}")
endif()
foreach(file IN LISTS files)
  set(more)
  if(file MATCHES "\\.msi$")
    # The MsiDigitalSignatureEx stream: the signature then also covers the
    # package's streams' metadata, as current Windows Installer expects.
    set(more -add-msi-dse)
  endif()
  execute_process(
    COMMAND osslsigncode sign ${identity} ${extra} ${more} -h sha256
            -n "vnc-restart" -in "${file}" -out "${file}.signed"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "sign: osslsigncode failed (${status}) for ${file}")
  endif()
  file(RENAME "${file}.signed" "${file}")
  message(STATUS "sign: signed ${file}")
endforeach()

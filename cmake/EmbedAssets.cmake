# The front end carried inside the executable.
#
# quorvane_embed_web_assets(<target>) makes the static library <target>,
# which defines quorvane::app::embedded_assets() (src/app/assets.h):
#   1. (QUORVANE_WEB=ON) npm ci when node_modules is missing or
#      package-lock.json changed, then npm run build in web/, rerun only when
#      a web source changes;
#   2. quorvane_embed_assets turns the build (or, with QUORVANE_WEB=OFF, a
#      one-page placeholder) into a brotli-compressed table in the build folder;
#   3. the table is compiled into <target>.
# Native-only builds (no Node.js) configure with -DQUORVANE_WEB=OFF.

option(QUORVANE_WEB "Build the web front end with npm and embed it (OFF: embed a placeholder page)"
       ON)

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

function(quorvane_embed_web_assets target)
  set(web_dir ${PROJECT_SOURCE_DIR}/web)
  set(tool_dir ${PROJECT_SOURCE_DIR}/tools/embed_assets)
  set(out_dir ${CMAKE_BINARY_DIR}/web_assets)
  set(table_cpp ${out_dir}/web_assets.cpp)

  add_executable(quorvane_embed_assets ${tool_dir}/embed_assets.cpp)
  target_include_directories(quorvane_embed_assets PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quorvane_embed_assets PRIVATE PkgConfig::BROTLIENC)

  if(QUORVANE_WEB)
    find_program(QUORVANE_NPM npm)
    if(NOT QUORVANE_NPM)
      message(FATAL_ERROR "npm not found: install Node.js (scripts/setup-deps.sh), "
                          "or configure with -DQUORVANE_WEB=OFF for a build without the interface")
    endif()
    file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS ${web_dir}/src/* ${web_dir}/public/*)
    set(web_inputs ${web_sources})
    foreach(f index.html package.json package-lock.json vite.config.ts svelte.config.js
              tsconfig.json)
      list(APPEND web_inputs ${web_dir}/${f})
    endforeach()
    set(asset_dir ${out_dir}/dist)
    set(asset_deps ${out_dir}/dist.stamp)
    add_custom_command(
      OUTPUT ${out_dir}/dist.stamp
      COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${web_dir} -DNPM=${QUORVANE_NPM}
              -DSNAPSHOT_DIR=${asset_dir} -DSTAMP=${out_dir}/dist.stamp
              -P ${tool_dir}/build_web.cmake
      DEPENDS ${web_inputs} ${tool_dir}/build_web.cmake
      COMMENT "Building the web front end (npm)"
      USES_TERMINAL VERBATIM)
  else()
    set(asset_dir ${tool_dir}/placeholder)
    file(GLOB_RECURSE asset_deps CONFIGURE_DEPENDS ${asset_dir}/*)
  endif()

  add_custom_command(
    OUTPUT ${table_cpp}
    COMMAND quorvane_embed_assets ${asset_dir} ${table_cpp}
    DEPENDS quorvane_embed_assets ${asset_deps}
    COMMENT "Embedding the web assets"
    VERBATIM)

  add_library(${target} STATIC ${table_cpp})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC PkgConfig::BROTLIDEC)
endfunction()

quorvane_embed_web_assets(quorvane_web_assets)

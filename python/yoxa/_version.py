# The version of the SDK: libyoxa.so, the tool and this package are released together. The build of the
# library reads it from here, and so does the Python package's build.
__version__ = "0.1.0"

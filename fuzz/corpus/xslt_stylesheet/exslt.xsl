<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" xmlns:math="http://exslt.org/math"
    xmlns:exsl="http://exslt.org/common" extension-element-prefixes="exsl">
  <xsl:output method="xml" omit-xml-declaration="yes"/>
  <xsl:template match="/">
    <r max="{math:max(//face)}"><xsl:for-each select="str:tokenize('a,b,c', ',')"><t><xsl:value-of select="."/></t></xsl:for-each>
    <xsl:variable name="f"><x>1</x><x>2</x></xsl:variable><n><xsl:value-of select="count(exsl:node-set($f)/x)"/></n></r>
  </xsl:template>
</xsl:stylesheet>
